#include <QCoreApplication>

#include <gtest/gtest.h>

// The read positions are saved from a timer, so these tests need an application object.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
