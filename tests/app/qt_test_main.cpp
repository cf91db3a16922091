#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

// Window tests run real widgets on the offscreen platform, with the same
// event dispatcher the program chooses.
int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("QT_NO_GLIB", "1", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
