#pragma once
// Component "IRecvPolicy": sizes a transport's socket receive buffer from the
// measured stream while the transport reads on its own schedule, and tells it
// to turn to real-time receiving when the buffer needed is more than the
// system grants.
//
// Thread contract: called only from the owning transport's receive path and
// its option and start calls; no lock of its own.
#include "Corvalent/Export.h"
#include "Ostrel/Component.h"
#include "Ostrel/SharedPtr.h"
#include "Quorvane/Sock.h"

namespace Norvi {
namespace Corvalent {

class CORVALENT_API IRecvPolicy : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IRecvPolicy* create(float keyTransInterval) = 0;
    };
    static const char* interfaceName();

    IRecvPolicy();
    IRecvPolicy(const IRecvPolicy& other);
    IRecvPolicy& operator=(const IRecvPolicy& other);
    ~IRecvPolicy() override;

    // Starts a measurement with the socket's current receive buffer.
    virtual int startUpdateBuf(int sysbuf);
    // Bytes of one received packet.
    virtual int CalcData(unsigned int length);
    // One decision per complete received frame (pts in milliseconds).
    virtual int DoPolicy(int frameType, unsigned long long pts, int seq, unsigned int frameSize,
                         Memory::TSharedPtr<Quorvane::CSock>& sock);
    // epollRecv: turn to real-time receiving; finished: the measurement is over.
    virtual int GetRecvStatus(bool& epollRecv, bool& finished);
};

} // namespace Corvalent
} // namespace Norvi

extern "C" CORVALENT_API void initCorvalentRecvPolicyComponent();
