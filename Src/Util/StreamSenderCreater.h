#pragma once
// The factory of the stream sender creator.
#include "Corvalent/Transport/StreamSenderCreater.h"

namespace Norvi {
namespace Corvalent {

class CStreamSenderCreaterFactory : public CStreamSenderCreater::IFactory {
public:
    CStreamSenderCreaterFactory();  // registers under "ISenderCreateFactory"
    ~CStreamSenderCreaterFactory() override;
    CStreamSenderCreaterFactory(const CStreamSenderCreaterFactory&) = delete;
    CStreamSenderCreaterFactory& operator=(const CStreamSenderCreaterFactory&) = delete;
    const char* serverKind() override;
    CStreamSenderCreater* create() override;  // a new creator every call
};

} // namespace Corvalent
} // namespace Norvi
