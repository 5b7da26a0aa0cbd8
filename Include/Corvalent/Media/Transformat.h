#pragma once
// The exported converter interface and the component that creates converters.
#include "Corvalent/Export.h"
#include "Corvalent/Media/MediaDefs.h"
#include "Corvalent/Util/MediaFrame.h"
#include "Corvalent/Util/ReservedSlots.h"
#include "Ostrel/Component.h"
#include "Ostrel/SharedPtr.h"

namespace Norvi {
namespace Corvalent {

// One converter turns one packet kind into another for the (at most 8) media of a session.
// Slot order is part of the exported interface.
class CORVALENT_API ITransformat {
public:
    virtual ~ITransformat();
    virtual int setParameter(const TransformatParameterEx& param);
    // 1: output ready for getPacket; 0: taken, nothing ready; -1: failure.
    virtual int putPacket(int mediaIndex, CMediaFrame& frame) = 0;
    // 0 and the next output packet; -1 when nothing is left or on failure.
    virtual int getPacket(int mediaIndex, CMediaFrame& frame) = 0;
    virtual int getTrackInfo(int track, TrackInfo& info);
    virtual int setTrack2Channel(int track, unsigned char channel);
    virtual void destroy() = 0;
    virtual int setTrackInfo(int track);
    virtual int setOption(const char* name, void* value, int length);
    virtual int setMediaAdapter(Memory::TSharedPtr<IMediaAdapter> adapter);
    // Copies the frame attributes of src into dst (flags are ORed in).
    virtual void setFrameInfo(CMediaFrame& src, CMediaFrame& dst);
    virtual int getFrameInfo(CMediaFrame& frame, void* info, unsigned int length);
    virtual bool isCacheData(int& mediaIndex);
    CORVALENT_REV_SLOTS_20(CORVALENT_REV_DECLARE, ITransformat)
};

// Component "ICorvalentStreamParseCreater": makes converters by packet kind.
class CORVALENT_API IStreamParseCreater : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IStreamParseCreater* create() = 0;
    };
    static const char* interfaceName();

    ~IStreamParseCreater() override;
    // The caller owns the converter and ends it with its destroy; null when the pair has none.
    virtual ITransformat* create(int srcPacketType, int dstPacketType);
    CORVALENT_REV_SLOTS_30(CORVALENT_REV_DECLARE, IStreamParseCreater)
};

} // namespace Corvalent
} // namespace Norvi
