#pragma once

#include "core/transport/link_end.h"

#include <cstddef>
#include <mutex>
#include <vector>

// Every end of a link a transport reported, from whichever thread.
class EndRecorder {
public:
    LinkEndCallback callback()
    {
        return [this](const LinkEnd& end) {
            std::lock_guard lock(_mutex);
            _ends.push_back(end);
        };
    }
    std::vector<LinkEnd> ends() const
    {
        std::lock_guard lock(_mutex);
        return _ends;
    }
    std::size_t count() const { return ends().size(); }

private:
    mutable std::mutex _mutex;
    std::vector<LinkEnd> _ends;
};
