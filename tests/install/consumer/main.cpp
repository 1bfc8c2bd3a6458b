// A tiny application built against an installed kit: it makes a session through the public API
// and creates a topic, without touching the network (the network is never reported reachable).
#include <KorveliOS/Constants.h>
#include <KorveliOS/TopicData.h>
#include <KorveliOS/ZIVClientAED.h>
#include <KorveliOS/ZIVTopic.h>
#include <KorveliOS/ZIVUC.h>

#include <iostream>
#include <memory>

namespace {

class Delegate final : public KorveliOS::ZIVUCDelegate {
 public:
  bool ucDidStartSession(const std::shared_ptr<KorveliOS::ZIVUC>&) override { return true; }
};

}  // namespace

int main() {
  KorveliOS::TopicData entry("colour", "teal");
  std::cout << "KorveliOS " << KorveliOS::Constants::SDK_VERSION_NUMBER << ' ' << entry.encode() << '\n';
  auto back = KorveliOS::TopicData::decode(entry.encode());

  auto delegate = std::make_shared<Delegate>();
  auto uc = KorveliOS::ZIVUC::uc("ws://127.0.0.1:9/", delegate);
  auto topic = uc->aed()->createTopic("room", nullptr);
  const bool sessionWorks = uc->delegate() == delegate && topic->name() == "room" && !topic->connected() &&
                            uc->aed()->createTopic("room", nullptr) == topic;
  return back->value() == "teal" && sessionWorks ? 0 : 1;
}
