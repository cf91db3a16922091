#include <gtest/gtest.h>

#include <QCoreApplication>
#include <clocale>

// The serial tests need the event loop of a window thread; the test drives it.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Qt adopts the environment's locale; the tests choose theirs.
    std::setlocale(LC_ALL, "C");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
