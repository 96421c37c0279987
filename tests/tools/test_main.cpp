// The simulator tests run an event loop: a QCoreApplication must exist before any socket.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "sim_log.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    sim::log::set_level(sim::log::Quiet);
    return RUN_ALL_TESTS();
}
