// Test entry: quiet logger by default, so test output shows only failures.
#include <gtest/gtest.h>

#include "Corvalent/Util/PrintLog.h"
#include "Ostrel/LogFilter.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    Norvi::Corvalent::CPrintLog::instance()->setConsoleLog(false);
    Norvi::Ostrel::setLogFilterLevel(-1);
    return RUN_ALL_TESTS();
}
