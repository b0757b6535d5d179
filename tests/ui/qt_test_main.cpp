// GoogleTest entry point that owns the Qt application object the suites need: a
// QApplication for widget suites, a QCoreApplication for the rest.
#include <gtest/gtest.h>

#ifdef ORVANE_TEST_WIDGETS
#include <QApplication>
using TestApp = QApplication;
#else
#include <QCoreApplication>
using TestApp = QCoreApplication;
#endif

int main(int argc, char** argv) {
  TestApp app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
