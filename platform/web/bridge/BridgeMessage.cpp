/*
 * Keeps a message's value as raw bytes or as a GVariant, and makes the second from the first only
 * when get() is called.
 */
#include "platform/web/bridge/BridgeMessage.h"

namespace Foyer {

MessagePayload::MessagePayload()
    : m_type(WireType::null)
{
}

MessagePayload::MessagePayload(GVariantPtr variant)
    : m_variant(std::move(variant))
{
    if (!m_variant)
        m_variant = adoptVariant(g_variant_new_tuple(nullptr, 0));
    // Both views point into memory m_variant owns, so they last only as long as it does.
    m_bytes = wireBytesOf(m_variant.get());
    m_type = g_variant_get_type_string(m_variant.get());
}

MessagePayload::MessagePayload(void* buffer, size_t size, std::string_view type)
    : m_buffer(buffer)
    , m_bytes(static_cast<const uint8_t*>(buffer), size)
    , m_type(type)
{
}

GVariant* MessagePayload::get() const
{
    if (!m_variant) {
        if (!m_buffer)
            m_variant = adoptVariant(g_variant_new_tuple(nullptr, 0));
        else {
            // The variant frees the block from here on; m_bytes and m_type still point into it.
            void* data = m_buffer.release();
            m_variant = adoptVariant(g_variant_new_from_data(
                reinterpret_cast<const GVariantType*>(m_type.data()), data, m_bytes.size(), FALSE, g_free, data));
        }
    }
    return m_variant.get();
}

}
