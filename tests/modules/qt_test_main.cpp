// GoogleTest entry point for suites that run Qt event loops on their own threads: those need
// one QCoreApplication in the process, as the client and the CLI have.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
