// The booted world of a fuzz target that keeps one machine for every input: made at the first input and shut
// down when the process exits. Being a function's static, it goes before the platform's own statics, which
// its machine's threads use to the end; a world left running at exit races their destruction.
#pragma once

#include <memory>

namespace fuzzsupport {

// ready(world) checks the world once it is made (it aborts when the world is unusable).
template <typename World, typename Ready>
World& BootedWorld(Ready ready) {
    static const std::unique_ptr<World> world = [&] {
        auto made = std::make_unique<World>();
        ready(*made);
        return made;
    }();
    return *world;
}

}  // namespace fuzzsupport
