/*
 * Brings a session up to a configured video sender fed by a scripted playback source, stopping at
 * the first step that fails. It does not start playing; that is left to the caller.
 */
#include "support/VodFakes.h"

#include <gtest/gtest.h>

#include "Media/MediaSessionImpl.h"

using namespace Norvi::Corvalent;

namespace corvalent_test {

bool openVodVideoSender(CMediaSession& s, CTransportChannel* channel, const char* id, VodStreamCreateProc proc,
                        ScriptedVodSource& source) {
    if (s.setTransport(channel, nullptr) != 0) {
        ADD_FAILURE() << "setTransport";
        return false;
    }
    MediaCreateInfoRequest create;
    create.flags = kDataOut;
    create.dataSourceType = 1;
    create.dataSourceId = id;
    create.vodStreamCreateProc = proc;
    create.reverseMode = 0;
    if (s.createMedia(create) != 0) {
        ADD_FAILURE() << "createMedia";
        return false;
    }
    // emit drops the event while the source has no event callback, so this has to follow
    // createMedia.
    source.emit(0, kVodVideoSdp);
    MediaConfigInfoRequest c = mediaConfigRequest(0, kDirectionSend, 2, 0);
    MediaConfigInfoResponse r;
    if (s.configMedia(c, r) != 0) {
        ADD_FAILURE() << "configMedia";
        return false;
    }
    return true;
}

}  // namespace corvalent_test
