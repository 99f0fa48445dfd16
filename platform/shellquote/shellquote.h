// One argument for /bin/sh, taken literally whatever bytes it holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vk {

// 'text' with each ' written as '\'' . The result is always one word for the
// shell, with no expansion of any kind, even for an empty text or one that
// holds newlines, $(...), backticks or a leading dash.
std::string shell_quote(std::string_view arg);

// Splits a list of words the way the shell would (quotes, backslashes,
// wildcards expanded against the file system), refusing command substitution
// and undefined variables. Each resulting word is meant to be quoted again
// with shell_quote. Returns false with a reason on refusal or a syntax error.
bool split_words(std::string_view text, std::vector<std::string>& words, std::string* error);

} // namespace vk
