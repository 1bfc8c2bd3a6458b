// The main of every test program: the tests' calls send the test tone and play nothing on the
// machine's sound server (a test that wants one starts its own, in processes of its own).
#include <gtest/gtest.h>

#include <platform/AudioSession.h>

int main(int argc, char** argv) {
  platform::AudioSession::setUsesTestTone(true);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
