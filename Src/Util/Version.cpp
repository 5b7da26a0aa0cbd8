/*
 * Defines a table pairing the codes 0 to 3 with short texts, and a C-linkage function that logs
 * the revision and prints the version.
 */
#include "Corvalent/Util/Defs.h"
#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/Version.h"

using Norvi::Corvalent::RtspExtErr;

RtspExtErr rtspExtErrStr[4] = {
    {0, "TalkBusyLine"},
    {1, "TalkCheckFailed"},
    {2, "KmsUnavailable"},
    {3, "AccountBlock"},
};

extern "C" void RegisterCorvalentVersion() {
    CV_LOG(Norvi::Corvalent::LOG_INFO, "RegisterCorvalentVersion, svnversion:%s \n", "2413007");
    Norvi::Ostrel::CVersion version("Corvalent", 3, 8, 2, "2413007", "Mar 10 2026");
    version.print();
}
