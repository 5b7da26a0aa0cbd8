/*
 * Creates sources, shares live ones by id and ends them in two steps. createDataSource finds or
 * builds a live source and adds a reference; releaseDataSource drops one and, at zero, moves the
 * source from m_live to m_released under the session's userId. destroyDataSource with the same
 * userId then ends it, so release has to come before destroy. Playback sources enter neither map
 * and go directly from creation to destroy.
 */
#include "Media/Data/DataSourceManager.h"

#include <cinttypes>

#include "Corvalent/Util/PrintLog.h"

namespace Norvi {
namespace Corvalent {

CDataSourceManager* CDataSourceManager::instance() {
    // Built once, thread-safely, and never destroyed: sessions may end after static teardown began.
    static CDataSourceManager* manager = new CDataSourceManager();
    return manager;
}

CDataSourceManager::CDataSourceManager() {
    CV_LOG(LOG_INFO, "[%p], create CDataSourceManager\n", static_cast<void*>(this));
}

CDataSource* CDataSourceManager::createDataSource(int kind, const char* id) {
    if (!id) {
        CV_LOG(LOG_ERR, "[%p], createDataSource invalid parameter,NULL dataSourceID\n", static_cast<void*>(this));
        return nullptr;
    }
    const std::string shown = loggableSourceId(id);
    if (kind == 0) {
        Ostrel::CGuard g(m_liveMutex);
        CDataSource* src = nullptr;
        // The key is the whole id including its query part. "cam1?a" and "cam1?b" are therefore
        // two separate sources, although both appear as "cam1" in the log.
        auto it = m_live.find(id);
        if (it != m_live.end()) {
            src = it->second;
        } else {
            CV_LOG(LOG_DEBUG, "[%p], create live data src:%s \n", static_cast<void*>(this), shown.c_str());
            src = CDataSource::create(0, id);
            if (!src) {
                CV_LOG(LOG_ERR, "[%p], CDataSource::create failed. \n", static_cast<void*>(this));
                return nullptr;
            }
            m_live.emplace(id, src);
        }
        // New and found sources alike are counted here, still under m_liveMutex. Otherwise a
        // release on another thread could bring the count to zero and remove the source between
        // the lookup and this call.
        const long ref = src->addRef();
        CV_LOG(LOG_INFO, "[%p], find live data src:%s, %p, refcnt=%ld \n", static_cast<void*>(this), shown.c_str(),
               static_cast<void*>(src), ref);
        return src;
    }
    if (kind == 1) {
        // Not stored and not counted, so the caller holds the one pointer to it. It may be null,
        // which the caller has to check.
        CDataSource* src = CDataSource::create(1, id);
        CV_LOG(LOG_INFO, "[%p], create vod data src:%s\n", static_cast<void*>(this), shown.c_str());
        return src;
    }
    CV_LOG(LOG_ERR, "[%p], invalid parameter, dataSourceType=%d.\n", static_cast<void*>(this), kind);
    return nullptr;
}

// Returns 0 whether or not this was the last reference; -1 means a null source, an id not in the
// live map or a negative count.
int CDataSourceManager::releaseDataSource(int kind, CDataSource* source, uint64_t userId) {
    if (!source) {
        CV_LOG(LOG_ERR, "[%p], releaseDataSource invalid parameter,NULL dataSource\n", static_cast<void*>(this));
        return -1;
    }
    // Only live sources are counted, so for other kinds there is nothing to release and the call
    // succeeds.
    if (kind != 0) return 0;
    CDataSource* released = nullptr;
    const std::string shown = source->loggableId();
    {
        Ostrel::CGuard g(m_liveMutex);
        auto it = m_live.find(source->getId());
        if (it == m_live.end()) {
            CV_LOG(LOG_ERR, "[%p], can't find live data src:%s.\n", static_cast<void*>(this), shown.c_str());
            return -1;
        }
        CDataSource* src = it->second;
        const long ref = src->release();
        if (ref < 0) {
            CV_LOG(LOG_ERR, "[%p], invalid refCount:%ld \n", static_cast<void*>(this), ref);
            return -1;
        }
        // Once erased, the id is free again: a later createDataSource with it builds a new source
        // instead of sharing the one waiting to be ended. With two references held, the first
        // release leaves the entry in place and the second gets here.
        if (ref == 0) {
            m_live.erase(it);
            released = src;
        }
        CV_LOG(LOG_INFO, "[%p], release live data src:%s, %p, refcnt=%ld\n", static_cast<void*>(this), shown.c_str(),
               static_cast<void*>(src), ref);
    }
    // Runs after the block above has closed and released m_liveMutex, which keeps the two locks
    // from being held together.
    if (released) {
        Ostrel::CGuard g(m_releasedMutex);
        if (m_released.count(userId)) {
            CV_LOG(LOG_INFO, "[%p], this invalid datasource have exist is map, usrID:[%" PRIu64 "],sourceID:[%s]",
                   static_cast<void*>(this), userId, shown.c_str());
        } else {
            CV_LOG(LOG_INFO, "[%p], add to map, invalid live data src:%p, usrID:%" PRIu64 " \n",
                   static_cast<void*>(this), static_cast<void*>(released), userId);
            m_released.emplace(userId, released);
        }
    }
    return 0;
}

int CDataSourceManager::destroyDataSource(int kind, CDataSource* source, uint64_t userId) {
    if (!source) {
        CV_LOG(LOG_DEBUG, "[%p], destroyDataSource invalid parameter,NULL dataSource\n", static_cast<void*>(this));
        return -1;
    }
    if (kind == 0) {
        Ostrel::CGuard g(m_releasedMutex);
        auto it = m_released.find(userId);
        // The entry is found by userId, not by the source argument. If destroy returns non-zero
        // the entry stays, so a later call with the same userId can try again.
        if (it != m_released.end() && it->second->destroy() == 0) {
            CV_LOG(LOG_INFO, "[%p], destroy live data src:%p \n", static_cast<void*>(this), static_cast<void*>(source));
            m_released.erase(it);
        }
        // Returned also when the session has no entry, as when other sessions still hold the
        // source, and when the source refused to end. It does not tell the caller that the source
        // is gone.
        return 0;
    }
    if (kind == 1) {
        // The id is read for the log before destroy, since the source must not be used after it.
        CV_LOG(LOG_INFO, "[%p], destroy vod data src:%s\n", static_cast<void*>(this), source->loggableId().c_str());
        source->destroy();
        return 0;
    }
    CV_LOG(LOG_ERR, "[%p], invalid parameter, dataSourceType=%d.\n", static_cast<void*>(this), kind);
    return -1;
}

// Looks in the live map alone, so a source waiting in m_released gives -1, just like a null or
// unknown id.
long CDataSourceManager::GetDataSrcRef(const char* id) {
    if (!id) return -1;
    Ostrel::CGuard g(m_liveMutex);
    auto it = m_live.find(id);
    return it == m_live.end() ? -1 : it->second->getRef();
}

// A null or empty id applies the switch to all sources in the live map; otherwise just the source
// with exactly that id is switched. The lock is held throughout, so no entry can be erased during
// the walk.
void CDataSourceManager::DoFrameStatistics(const char* id, bool enable) {
    Ostrel::CGuard g(m_liveMutex);
    if (id && id[0]) {
        auto it = m_live.find(id);
        if (it != m_live.end())
            it->second->DoFrameStatistics(enable);
        else
            CV_LOG(LOG_ERR, "[%p], DoFrameStatistics failed, content:%s is not existed \n", static_cast<void*>(this),
                   loggableSourceId(id).c_str());
        return;
    }
    for (auto& kv : m_live) kv.second->DoFrameStatistics(enable);
}

} // namespace Corvalent
} // namespace Norvi
