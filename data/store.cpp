/*
 * Keeps the program's one password prompt in a function-local static that the setter replaces and
 * the getter reads.
 */
#include "data/store.h"

namespace vesk::data {

namespace {

PasswordPrompt& prompt() {
    static PasswordPrompt instance;
    return instance;
}

} // namespace

void setPasswordPrompt(PasswordPrompt prompt) {
    data::prompt() = std::move(prompt);
}

const PasswordPrompt& passwordPrompt() {
    return prompt();
}

} // namespace vesk::data
