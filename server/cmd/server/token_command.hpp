#pragma once
// `server token USER_ID [--ttl 24h] [--alg HS256]`: prints a bearer token for trying the API, signed
// with JWT_SECRET from the environment or `.env`, as the server reads it.

namespace app {

// Exit status 0 with the token on standard output; 2 with a message on standard error when the
// arguments are wrong or JWT_SECRET is unset. `argv[0]` is the word "token".
int RunTokenCommand(int argc, char** argv);

}  // namespace app
