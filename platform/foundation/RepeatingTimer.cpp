/*
 * Runs a callback repeatedly from a GLib timeout source that lives as long as the object.
 */
#include "platform/foundation/RepeatingTimer.h"

#include <glib.h>

namespace Foyer {

RepeatingTimer::RepeatingTimer(std::chrono::milliseconds interval, std::function<void()> work)
    : m_work(std::move(work))
{
    // The source keeps the address of m_work, so the object must stay in place.
    m_source = g_timeout_add(
        static_cast<guint>(interval.count()),
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_CONTINUE;
        },
        &m_work);
}

RepeatingTimer::~RepeatingTimer()
{
    if (m_source)
        g_source_remove(m_source);
}

}
