// Threads, last error, version records, files, MD5, random source.
#include <errno.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "Ostrel/Error.h"
#include "Ostrel/File.h"
#include "Ostrel/Md5.h"
#include "Ostrel/SysRandom.h"
#include "Ostrel/Thread.h"
#include "Ostrel/Version.h"

namespace Norvi {
namespace Ostrel {

// The system call runs once per thread; later calls on that thread return the value kept in the
// thread_local.
int CThread::getCurrentThreadID() {
    static thread_local int tid = static_cast<int>(::syscall(SYS_gettid));
    return tid;
}

void CThread::sleep(unsigned int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

namespace {
// Each thread has its own code, so a failure on one thread does not replace what another is about
// to read. It starts at 0, which getErrMsg maps to "no error".
thread_local int t_lastError = 0;
}

void setLastError(int code) { t_lastError = code; }
int getLastError() { return t_lastError; }
const char* getErrMsg(int code) {
    switch (code) {
        case 0: return "no error";
        case 0x10030010: return "operation not supported";
        default: return "unknown error";
    }
}

// Null texts become empty strings, because a std::string must not be built from a null pointer.
CVersion::CVersion(const char* name, int major, int minor, int revision, const char* revisionText,
                   const char* buildDate)
    : m_name(name ? name : ""),
      m_major(major),
      m_minor(minor),
      m_revision(revision),
      m_revisionText(revisionText ? revisionText : ""),
      m_buildDate(buildDate ? buildDate : "") {}

std::string CVersion::toString() const {
    // Holds only the numbers: a space, two dots and three ints of at most 11 characters make 36,
    // plus the terminator. Name "N", numbers 1, 2, 3 and texts "r" and "d" give "N 1.2.3, r, d".
    char buf[64];
    std::snprintf(buf, sizeof(buf), " %d.%d.%d", m_major, m_minor, m_revision);
    return m_name + buf + ", " + m_revisionText + ", " + m_buildDate;
}

void CVersion::print() const { std::printf("%s\n", toString().c_str()); }

bool CFile::open(const char* path, const char* mode) {
    // Runs before the arguments are checked, so a failed open also leaves the object without a
    // file.
    close();
    if (!path || !mode) return false;
    m_file = std::fopen(path, mode);
    return m_file != nullptr;
}

int CFile::write(const char* text) { return text ? write(text, static_cast<unsigned int>(std::strlen(text))) : -1; }

int CFile::write(const void* data, unsigned int len) {
    // A null pointer is accepted only with length 0. Otherwise the result is the number of bytes
    // written, which can be less than len.
    if (!m_file || (!data && len)) return -1;
    return static_cast<int>(std::fwrite(data, 1, len, m_file));
}

int CFile::flush() { return m_file ? std::fflush(m_file) : -1; }

void CFile::close() {
    if (m_file) {
        std::fclose(m_file);
        // Makes a second close do nothing, and lets write and flush return -1 instead of using a
        // closed file.
        m_file = nullptr;
    }
}

CMd5::CMd5() : m_ctx(EVP_MD_CTX_new()) { init(); }
CMd5::~CMd5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx)); }
void CMd5::init() { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_md5(), nullptr); }
void CMd5::update(const void* data, unsigned int len) {
    // Skipping an empty block lets callers pass a null pointer with length 0.
    if (len) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, len);
}
void CMd5::final(unsigned char digest[16]) {
    unsigned int n = 16;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), digest, &n);
    // Starts a new digest, so the object can hash the next message without a separate init.
    init();
}
void CMd5::digest(const void* data, unsigned int len, unsigned char out[16]) {
    CMd5 m;
    m.update(data, len);
    m.final(out);
}
std::string CMd5::hex(const void* data, unsigned int len) {
    unsigned char d[16];
    digest(data, len, d);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : d) {
        // High half first: byte 0xA3 becomes "a3", and the 16 bytes give 32 characters.
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

namespace {
std::atomic<int> g_randomFault{0};
// A negative value turns the byte limit off; 0 fails any request that is not empty before its
// first chunk.
std::atomic<long long> g_randomFailAfter{-1};
} // namespace

void setRandomFault(RandomStep step) { g_randomFault.store(static_cast<int>(step)); }

void setRandomFaultAfter(long long bytes) { g_randomFailAfter.store(bytes); }

bool systemRandom(void* buffer, unsigned int len, RandomStep* failedStep, unsigned int* errorCode) {
    // Both settings are read once, so a change made by another thread does not affect a call
    // already under way.
    const int fault = g_randomFault.load();
    const long long failAfter = g_randomFailAfter.load();
    auto fail = [&](RandomStep step, unsigned int err) {
        if (failedStep) *failedStep = step;
        if (errorCode) *errorCode = err;
        return false;
    };
    if (fault == static_cast<int>(RandomStep::acquire)) return fail(RandomStep::acquire, EIO);
    // A null buffer is an error only when bytes are wanted; with length 0 the call goes on and
    // succeeds.
    if (!buffer && len) return fail(RandomStep::acquire, EINVAL);
    if (fault == static_cast<int>(RandomStep::generate)) return fail(RandomStep::generate, EIO);
    // All bytes go into a scratch copy first and reach the caller only when
    // every one was generated: a failure leaves the buffer as it was.
    unsigned char small[256];
    std::unique_ptr<unsigned char[]> large;
    unsigned char* scratch = small;
    if (len > sizeof(small)) {
        // Requests above 256 bytes need the heap. The nothrow form turns a lack of memory into an
        // ENOMEM result rather than an exception.
        large.reset(new (std::nothrow) unsigned char[len]);
        if (!large) return fail(RandomStep::generate, ENOMEM);
        scratch = large.get();
    }
    constexpr unsigned int kChunk = 256;
    unsigned int got = 0;
    while (got < len) {
        // Tested only between reads, so the limit is not exact: with full chunks, a limit of 300
        // lets the reads at 0 and 256 through and fails at 512.
        if (failAfter >= 0 && got >= failAfter) return fail(RandomStep::generate, EIO);
        const unsigned int want = len - got < kChunk ? len - got : kChunk;
        const ssize_t r = ::getrandom(scratch + got, want, 0);
        if (r < 0) {
            // A signal arrived before any byte was delivered; got is unchanged, so the same piece
            // is asked for again.
            if (errno == EINTR) continue;
            return fail(RandomStep::generate, static_cast<unsigned int>(errno));
        }
        // getrandom may deliver less than asked, so progress follows its result and not want.
        got += static_cast<unsigned int>(r);
    }
    if (len) std::memcpy(buffer, scratch, len);
    if (failedStep) *failedStep = RandomStep::none;
    if (errorCode) *errorCode = 0;
    return true;
}

} // namespace Ostrel
} // namespace Norvi
