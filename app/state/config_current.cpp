/*
 * Defines kLegacyBuild as false for the executable that links this definition.
 */
namespace vk {
extern const bool kLegacyBuild = false;
}
