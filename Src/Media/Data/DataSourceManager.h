#pragma once
// The one process-wide place where data sources are made, shared and ended.
// Live sources are shared by id and counted (the count lives in the source);
// playback sources are new each time. A live source leaves the live map when its
// last reference is released and waits in the released map, under the identity
// of the session that released it, until that session's destroyDataSource ends it
// (the source refuses while a session that started it has not stopped).
//
// Threads: any. m_liveMutex guards the live map (the source's count operations
// run under it); m_releasedMutex guards the released map (the source's destroy
// runs under it). The two are never held together.
#include <cstdint>
#include <map>
#include <string>

#include "Media/Data/DataSource.h"
#include "Ostrel/Mutex.h"

namespace Norvi {
namespace Corvalent {

class CDataSourceManager {
public:
    static CDataSourceManager* instance();

    CDataSource* createDataSource(int kind, const char* id);
    // userId: the identity of the releasing session (its object address).
    int releaseDataSource(int kind, CDataSource* source, uint64_t userId);
    int destroyDataSource(int kind, CDataSource* source, uint64_t userId);
    long GetDataSrcRef(const char* id);
    void DoFrameStatistics(const char* id, bool enable);

    CDataSourceManager(const CDataSourceManager&) = delete;
    CDataSourceManager& operator=(const CDataSourceManager&) = delete;

private:
    CDataSourceManager();
    ~CDataSourceManager() = default;

    Ostrel::CMutex m_liveMutex;
    Ostrel::CMutex m_releasedMutex;
    std::map<std::string, CDataSource*> m_live OSTREL_GUARDED_BY(m_liveMutex);
    std::map<uint64_t, CDataSource*> m_released OSTREL_GUARDED_BY(m_releasedMutex);
};

} // namespace Corvalent
} // namespace Norvi
