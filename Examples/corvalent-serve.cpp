// corvalent-serve: serves an H.264 + AAC pair (the bundled sample by default)
// as one looped live stream on rtsp://HOST:PORT/NAME, RTP over interleaved TCP
// or UDP as each client chooses, and records streams pushed to it
// (ANNOUNCE/RECORD) as MPEG-TS files. Uses only the library's exported
// interface.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Corvalent/Media/StreamParseCreater.h"
#include "Corvalent/Protocol/NackReciver.h"
#include "serve/LiveSample.h"
#include "serve/RtspServer.h"

namespace {

void usage(FILE* to) {
    std::fprintf(to,
                 "usage: corvalent-serve [options]\n"
                 "  --port N         RTSP port (default 8554; 0: any free port)\n"
                 "  --bind IP        address to listen on (default 0.0.0.0)\n"
                 "  --name NAME      stream name in the URL (default sample)\n"
                 "  --video FILE     H.264 or H.265 Annex-B file (default: the bundled sample; 'none': no video)\n"
                 "  --audio FILE     AAC ADTS file (default: the bundled sample; 'none': no audio)\n"
                 "  --fps N          video frame rate (default 25)\n"
                 "  --record-dir DIR write pushed streams (ANNOUNCE/RECORD) there as TS files\n"
                 "  --max-clients N  connections served at once (default 64)\n"
                 "  --table N        seconds between status tables (default 5; 0: none)\n"
                 "  --quiet          print only the URL\n");
}

// Takes s only if the whole string is a decimal number in lo..hi: "80x" leaves *end at 'x' and
// fails, and "" fails on s[0]. On failure *out is untouched.
bool number(const char* s, int lo, int hi, int* out) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (!s[0] || *end || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    serve::ServerOptions options;
    std::string video = CORVALENT_SAMPLE_DIR "/sample.h264";
    std::string audio = CORVALENT_SAMPLE_DIR "/sample.aac";
    int fps = 25;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures i by reference, so fetching a value also moves the option loop past it. The
        // next argument is taken as it stands, even if it begins with dashes.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "corvalent-serve: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        bool ok = true;
        if (a == "--port") ok = number(value(), 0, 65535, &options.port);
        else if (a == "--bind") options.bind = value();
        else if (a == "--name") options.name = value();
        else if (a == "--video") video = value();
        else if (a == "--audio") audio = value();
        else if (a == "--fps") ok = number(value(), 1, 240, &fps);
        else if (a == "--record-dir") options.recordDir = value();
        else if (a == "--max-clients") ok = number(value(), 1, 100000, &options.maxClients);
        else if (a == "--table") ok = number(value(), 0, 3600, &options.tableSeconds);
        else if (a == "--quiet") options.quiet = true;
        else if (a == "--help" || a == "-h") {
            // Requested help goes to stdout with status 0. Command line errors go to stderr with
            // status 2, which keeps them apart from the status 1 of a failed load or start.
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "corvalent-serve: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "corvalent-serve: bad value for %s\n", a.c_str());
            return 2;
        }
    }
    // The name becomes the path of the printed URL, where a slash, '?' or '#' would change how the
    // URL is split.
    if (options.name.empty() || options.name.size() > 64 ||
        options.name.find_first_of("/?#;\\ \t\r\n") != std::string::npos) {
        std::fprintf(stderr, "corvalent-serve: --name takes 1..64 characters without '/', '?', '#', ';' or spaces\n");
        return 2;
    }
    // An empty path tells load() to leave that track out. With both cleared, load() fails because
    // nothing is left to serve.
    if (video == "none") video.clear();
    if (audio == "none") audio.clear();

    // Declared before the server, so it is destroyed after it.
    serve::LiveSample sample;
    std::string error;
    if (!sample.load(video, audio, fps, &error)) {
        std::fprintf(stderr, "corvalent-serve: %s\n", error.c_str());
        return 1;
    }
    initCorvalentParseCreaterComponent();
    initCorvalentNackReciverComponent();  // answers the NACKs of UDP viewers

    // Signals are taken by sigwait below, never by a handler.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Must come before server.start(): threads inherit the mask of the thread that creates them. A
    // thread with SIGINT or SIGTERM unblocked could take the signal with its default action and
    // end the process before sigwait sees it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Without this, writing to a connection the peer has closed would kill the process instead of
    // failing with EPIPE.
    signal(SIGPIPE, SIG_IGN);

    serve::RtspServer server(options, sample);
    if (!server.start(&error)) {
        std::fprintf(stderr, "corvalent-serve: %s\n", error.c_str());
        return 1;
    }
    const std::string host = options.bind == "0.0.0.0" ? "127.0.0.1" : options.bind;
    // The port is asked of the server because --port 0 leaves the choice open until start().
    std::printf("corvalent-serve: serving rtsp://%s:%d/%s (%zu video, %zu audio frames a loop of %.3f s)%s\n", host.c_str(),
                server.port(), options.name.c_str(), sample.video.size(), sample.audio.size(), sample.loopMs / 1000.0,
                options.recordDir.empty() ? "" : (", recording pushed streams to " + options.recordDir).c_str());
    // Stdout is fully buffered when it is not a terminal. Without the flush, a script reading the
    // URL through a pipe would wait until exit.
    std::fflush(stdout);
    int sig = 0;
    // The main thread sleeps here until a signal from the set arrives, then shuts the server down
    // in ordinary code, free of the limits on signal handlers.
    sigwait(&set, &sig);
    if (!options.quiet) std::printf("corvalent-serve: stopping (signal %d)\n", sig);
    server.stop();
    return 0;
}
