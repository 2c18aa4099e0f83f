#pragma once
// Peer tests run inside a private network namespace that the test makes for itself: the test
// starts its own binary again, for itself alone, under tests/harness/with-private-net, and
// reports here what happened there. Nothing such a test sends can leave this computer, and one
// that cannot have the namespace is skipped with the helper's line, never run outside it.
//
//   TEST(PeerLink, Something) {
//       VELMORA_IN_PRIVATE_NETWORK();
//       …  // runs only inside the namespace
//   }
namespace velmora::testing {

// True inside the namespace the helper made (its mark, and no network interface but loopback
// and its veth pair).
bool in_private_network();

// Runs the current test again inside a namespace and records its outcome on this test: a
// failure there fails here (with its output), a skip there or a namespace that cannot be made
// skips here.
void rerun_in_private_network();

}  // namespace velmora::testing

#define VELMORA_IN_PRIVATE_NETWORK()                          \
    if (!::velmora::testing::in_private_network()) {          \
        ::velmora::testing::rerun_in_private_network();       \
        return;                                               \
    }
