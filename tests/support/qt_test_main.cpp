// GoogleTest entry point that owns the Qt application object a suite needs: a QApplication for
// widget suites (ORVANE_TEST_WIDGETS), a QCoreApplication for suites that run Qt event loops or
// networking. Widgets are drawn offscreen unless the caller chose a platform, so listing and
// running the tests works without a display.
#include <gtest/gtest.h>

#ifdef ORVANE_TEST_WIDGETS
#include <QApplication>
using TestApp = QApplication;
#else
#include <QCoreApplication>
using TestApp = QCoreApplication;
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifdef ORVANE_TEST_WIDGETS
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
#endif
  TestApp app(argc, argv);
  return RUN_ALL_TESTS();
}
