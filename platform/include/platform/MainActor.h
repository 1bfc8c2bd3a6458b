// Stands for the platform's main actor (the main thread of an application): the serial
// executor on which view, renderer and drawing work runs. A kit thread of its own here.
#pragma once

#include <platform/SerialExecutor.h>

namespace platform {

class MainActor final : public SerialExecutor {
 public:
  static MainActor& shared();

 private:
  MainActor() : SerialExecutor("main") {}
};

}  // namespace platform
