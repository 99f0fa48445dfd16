/*
 * Quotes a string for the shell by hand, and splits a list by letting wordexp parse it and turning
 * its error codes into messages.
 */
#include "platform/shellquote/shellquote.h"

#include <wordexp.h>

namespace vk {

std::string shell_quote(std::string_view arg) {
    std::string out;
    out.reserve(arg.size() + 2);
    out += '\'';
    for (char c : arg) {
        // Nothing can be escaped inside single quotes, so the quoting closes, an escaped quote
        // follows and the quoting reopens: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

bool split_words(std::string_view text, std::vector<std::string>& words, std::string* error) {
    // Cleared before anything can fail, so a refusal leaves the list empty.
    words.clear();
    // wordexp needs a terminating null, which a string_view does not promise.
    std::string copy(text);
    wordexp_t we{};
    int rc = wordexp(copy.c_str(), &we, WRDE_NOCMD | WRDE_UNDEF);
    switch (rc) {
    case 0:
        break;
    case WRDE_CMDSUB:
        if (error) *error = "command substitution ($(...) or backticks) is not allowed";
        return false;
    case WRDE_BADCHAR:
        if (error)
            *error = "the list holds a character the shell would treat as an operator (| & ; < > ( "
                     ") { } or a newline); quote it";
        return false;
    case WRDE_BADVAL:
        if (error) *error = "the list names an undefined shell variable";
        return false;
    case WRDE_SYNTAX:
        if (error) *error = "the list has unbalanced quotes";
        return false;
    default:
        if (error) *error = "the list could not be split into words";
        return false;
    }
    for (std::size_t i = 0; i < we.we_wordc; ++i)
        words.emplace_back(we.we_wordv[i]);
    // The words are copies by now, so wordexp's own array can go.
    wordfree(&we);
    return true;
}

} // namespace vk
