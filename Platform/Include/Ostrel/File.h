#pragma once
// A small file object of the base library.
#include <cstdio>

namespace Norvi {
namespace Ostrel {

class CFile {
public:
    CFile() = default;
    ~CFile() { close(); }
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // mode as for fopen ("w", "a", "r", "rb" ...).
    bool open(const char* path, const char* mode);
    bool isOpen() const { return m_file != nullptr; }
    // Writes the text; the count written, -1 when not open.
    int write(const char* text);
    int write(const void* data, unsigned int len);
    int flush();
    void close();

private:
    FILE* m_file = nullptr;
};

} // namespace Ostrel
} // namespace Norvi
