#pragma once
// A network of the benchmark's own, for rows that shape their link.
// unshare(CLONE_NEWNET) moves only the calling thread into a new network
// namespace, so a row runs on a thread of its own that moves first: what
// the row starts from that thread (sshd, the control plane's server, the
// local service, the tunnels, the public clients, and the threads and
// processes those start) lives there, with a loopback interface and
// nothing else. The rest of the benchmark stays where it was. The
// namespace, and the qdiscs on its loopback, go with the last process and
// socket in it, however the row ends: nothing to remove by hand.
//
// Needs root (CAP_NET_ADMIN) and iproute2's ip and tc.

#include <functional>

namespace drel::bench {

// Runs `row` on a thread of its own in a new network namespace whose
// loopback is up with an MTU of 1500 and without segmentation offload, so
// that every packet leaves at a link's size and a queue of packets is a
// queue of 1500-byte packets. Whatever `row` throws is thrown again here,
// once the thread has ended.
void runInPrivateNetwork(const std::function<void()>& row);

// From the row's thread: limits the loopback traffic towards TCP port
// `port` (a tunnel's uplink to its node) to `mbit` Mbit/s, behind a queue
// of `packets` packets: HTB at the root, a u32 filter on the destination
// port, pfifo under the limited class. Everything else passes at 10 Gbit/s.
void shapeTowardsPort(int port, int mbit, int packets);

}  // namespace drel::bench
