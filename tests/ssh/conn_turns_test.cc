// The connection's output in turns, against a peer that has stopped
// reading while channels keep writing (the socket is full, as on a
// saturated uplink): a new connection's answer goes out right behind its
// confirmation, not behind the data queued by the others, and the
// saturating channels take turns packet by packet.

#include <climits>
#include <map>
#include <thread>

#include "tests/ssh/conn_fixture.h"

namespace drel::ssh::testing {
namespace {

using TurnsTest = ConnTest;

// The longest run of equal values.
std::size_t longestRun(const std::vector<std::uint32_t>& v) {
  std::size_t longest = 0;
  for (std::size_t i = 0, run = 0; i < v.size(); ++i) {
    run = i > 0 && v[i] == v[i - 1] ? run + 1 : 1;
    longest = std::max(longest, run);
  }
  return longest;
}

TEST_F(TurnsTest, NewConnectionsAnswerOvertakesSaturatingChannelsWhichTakeTurns) {
  auto l = listen(5000);
  constexpr int kBusy = 4;
  static const auto data = pattern(4 << 20);
  std::vector<std::shared_ptr<ChannelConn>> busy;
  std::vector<std::future<Error>> writes;
  for (int i = 0; i < kBusy; ++i) {
    busy.push_back(acceptOne(*l, 100 + i, 5000, nullptr, /*window=*/1u << 30));
    ASSERT_TRUE(busy.back());
  }
  for (auto& c : busy) writes.push_back(loop.spawn(c->write(data)));
  // The peer reads until every busy channel has had a few turns, then
  // nothing until the write path is stuck on the socket.
  std::map<std::uint32_t, int> turns;
  const auto fewestTurns = [&] {
    int fewest = turns.size() < kBusy ? 0 : INT_MAX;
    for (const auto& [id, n] : turns) fewest = std::min(fewest, n);
    return fewest;
  };
  while (fewestTurns() < 2) {
    auto d = peer->expect<msg::Data>();
    ASSERT_GE(d.recipient, 100u) << "the output stopped";
    ++turns[d.recipient];
  }
  std::size_t pending = 0;
  for (int still = 0, i = 0; still < 10 && i < 1000; ++i) {
    std::this_thread::sleep_for(2ms);
    const std::size_t now = loop.run([&] { return client->transport().pendingOutput(); });
    still = now > 0 && now == pending ? still + 1 : 0;
    pending = now;
  }
  ASSERT_GT(pending, 0u) << "the write path never filled";

  // A new connection, accepted and answering while the others saturate.
  sendForwardedOpen(200, 5000, 1u << 30, 32768);
  auto f = loop.spawn(l->accept());
  auto fwd = await(f);
  ASSERT_TRUE(fwd.ok()) << fwd.error().text();
  auto fresh = streamOf(std::move(fwd->channel));
  static const auto answer = bytes("the answer");
  auto answered = loop.spawn(fresh->write(answer));
  loop.run([] {});  // the answer waits for its turn before the peer reads

  std::size_t between = 0;  // others' data between the confirmation and the answer
  bool confirmed = false;
  bool gotAnswer = false;
  std::vector<std::uint32_t> after;  // whose data follows the answer
  while (after.size() < 64) {
    auto m = peer->next();
    ASSERT_TRUE(m) << "the output stopped";
    auto d = msg::decode(*m);
    ASSERT_TRUE(d.ok()) << d.error().text();
    if (auto* c = std::get_if<msg::OpenConfirmation>(&*d)) {
      EXPECT_EQ(c->recipient, 200u);
      confirmed = true;
      continue;
    }
    auto* dm = std::get_if<msg::Data>(&*d);
    ASSERT_TRUE(dm) << "unexpected message " << int((*m)[0]);
    if (dm->recipient == 200) {
      ASSERT_TRUE(confirmed) << "the answer came before its confirmation";
      EXPECT_TRUE(std::equal(dm->data.begin(), dm->data.end(), answer.begin(), answer.end()));
      gotAnswer = true;
    } else if (gotAnswer) {
      after.push_back(dm->recipient);
    } else if (confirmed) {
      between += dm->data.size();
    }
  }
  EXPECT_LE(between, QueueSizer::kInitialBatch)
      << "the new connection's answer waited behind " << between << " bytes of the others";
  EXPECT_LE(longestRun(after), 2u) << "a saturating channel kept the link for itself";
  std::map<std::uint32_t, int> share;
  for (auto r : after) ++share[r];
  EXPECT_EQ(share.size(), static_cast<std::size_t>(kBusy)) << "a saturating channel starved";

  EXPECT_FALSE(await(answered));
  stop();
  for (auto& w : writes) await(w);
}

}  // namespace
}  // namespace drel::ssh::testing
