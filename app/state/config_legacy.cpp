/*
 * Defines kLegacyBuild as true; an executable links one of the two definitions.
 */
namespace vk {
extern const bool kLegacyBuild = true;
}
