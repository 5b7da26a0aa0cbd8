#pragma once
// The network library's debug console: commands registered by name, served on
// the console's thread; output goes through R3Printf.
//
// Stand-in: commands are kept in a table and run by R3Execute (the tests and a
// host's own console call it); R3Printf writes to standard output unless a
// capture is set.
#include <string>

namespace Norvi {
namespace Quorvane {

using R3Handler = int (*)(int argc, char** argv);

int R3Register(R3Handler handler, const char* name, const char* help);
int R3Printf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Runs a registered command ("name arg ..."); -1 when unknown.
int R3Execute(const char* commandLine);
bool R3IsRegistered(const char* name);
// Test hook: collect R3Printf output instead of printing it (null stops collecting).
void R3SetCapture(std::string* capture);

} // namespace Quorvane
} // namespace Norvi
