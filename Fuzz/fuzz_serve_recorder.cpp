// The streaming demo's recorder under a hostile ANNOUNCE description: the
// track table and the multiplexer's description it builds from it. Whatever
// the text, create either refuses it with a reason or gives a recorder whose
// tracks are the description's media (at most 8), at most one video and one
// audio of them taken, which ends cleanly.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "serve/Recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool silent = corvalent_fuzz::quiet();
    (void)silent;
    static const std::string file = "/tmp/fuzz_serve_recorder." + std::to_string(getpid()) + ".ts";
    ::unlink(file.c_str());
    const std::string sdp(reinterpret_cast<const char*>(data), size);
    std::string error;
    std::unique_ptr<serve::Recorder> rec = serve::Recorder::create(sdp, file, &error);
    if (!rec) {
        corvalent_fuzz::check(!error.empty());
        corvalent_fuzz::check(::access(file.c_str(), F_OK) != 0);
        return 0;
    }
    const int tracks = rec->trackCount();
    corvalent_fuzz::check(tracks >= 1 && tracks <= 8);
    int usable = 0;
    for (int i = -1; i <= tracks; ++i) {
        (void)rec->trackControl(i);
        usable += rec->trackUsable(i) ? 1 : 0;
    }
    corvalent_fuzz::check(usable >= 1 && usable <= 2);
    corvalent_fuzz::check(rec->start() == -1);  // nothing set up
    rec->stop();
    corvalent_fuzz::check(rec->framesWritten() == 0 && rec->bytesWritten() == 0);
    rec.reset();
    ::unlink(file.c_str());
    return 0;
}
