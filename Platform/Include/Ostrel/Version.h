#pragma once
// Version record of the library and of each component.
#include <string>

namespace Norvi {
namespace Ostrel {

class CVersion {
public:
    CVersion() = default;
    CVersion(const char* name, int major, int minor, int revision, const char* revisionText, const char* buildDate);

    const std::string& name() const { return m_name; }
    int major() const { return m_major; }
    int minor() const { return m_minor; }
    int revision() const { return m_revision; }
    const std::string& revisionText() const { return m_revisionText; }
    const std::string& buildDate() const { return m_buildDate; }
    // "name major.minor.revision, revisionText, buildDate"
    std::string toString() const;
    // Writes toString() and a line end to standard output.
    void print() const;

private:
    std::string m_name;
    int m_major = 0, m_minor = 0, m_revision = 0;
    std::string m_revisionText;
    std::string m_buildDate;
};

} // namespace Ostrel
} // namespace Norvi
