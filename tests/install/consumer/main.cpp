// A tiny application built against an installed kit.
#include <KorveliOS/Constants.h>
#include <KorveliOS/TopicData.h>

#include <iostream>

int main() {
  KorveliOS::TopicData entry("colour", "teal");
  std::cout << "KorveliOS " << KorveliOS::Constants::SDK_VERSION_NUMBER << ' ' << entry.encode() << '\n';
  auto back = KorveliOS::TopicData::decode(entry.encode());
  return back->value() == "teal" ? 0 : 1;
}
