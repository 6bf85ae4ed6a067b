#pragma once

namespace vesk::convert {

// Has a password the server asks for and the connection lacks asked on the terminal, without echo, where the
// program has one; without a terminal, a missing or refused password fails as libpq reports it. An interrupting
// signal during the question puts the echo back (see InterruptGuard).
void askPasswordsOnTerminal();

} // namespace vesk::convert
