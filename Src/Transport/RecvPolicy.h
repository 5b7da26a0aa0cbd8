#pragma once
// The receive-buffer policy component as the transports drive it; its
// implementation registers under "IRecvPolicy".
#include "Ostrel/Component.h"
#include "Ostrel/Error.h"
#include "Ostrel/SharedPtr.h"
#include "Quorvane/Sock.h"

namespace Norvi {
namespace Corvalent {

class IRecvPolicy : public Component::IUnknown {
public:
    class IFactory : public Component::IFactoryUnknown {
    public:
        virtual IRecvPolicy* create(float keyTransInterval) = 0;
    };

    virtual int startUpdateBuf(int) { return notBuilt(); }
    virtual int CalcData(unsigned int) { return notBuilt(); }
    virtual int DoPolicy(int, unsigned long long, int, unsigned int, Memory::TSharedPtr<Quorvane::CSock>&) {
        return notBuilt();
    }
    virtual int GetRecvStatus(bool&, bool&) { return notBuilt(); }

private:
    static int notBuilt() {
        Ostrel::setLastError(0x10030010);
        return -1;
    }
};

} // namespace Corvalent
} // namespace Norvi
