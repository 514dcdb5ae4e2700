/*
 * Each alias is a std::unique_ptr whose deleter calls the release function GLib pairs with that
 * type, when the pointer is destroyed or reset. Constructing one directly takes over a reference
 * or allocation the caller already owns and adds none, so a borrowed object must be referenced or
 * copied first. Variants that start out floating go through adoptVariant instead.
 */
#pragma once

// Owning pointers for GLib's reference-counted and allocated types, so no return path forgets
// an unref.

#include <glib-object.h>
#include <memory>

namespace Foyer {

template <typename T> struct GObjectDeleter {
    void operator()(T* object) const
    {
        // unique_ptr skips its deleter for null, so this check matters only when the deleter is
        // called directly.
        if (object)
            g_object_unref(object);
    }
};
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GDateTimeDeleter {
    void operator()(GDateTime* time) const { g_date_time_unref(time); }
};
using GDateTimePtr = std::unique_ptr<GDateTime, GDateTimeDeleter>;

struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// Taking void* lets one deleter serve both the char and the guchar pointer below.
struct GFreeDeleter {
    void operator()(void* memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;
using GUCharPtr = std::unique_ptr<guchar, GFreeDeleter>;

struct GBytesDeleter {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

struct GUriDeleter {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using GUriPtr = std::unique_ptr<GUri, GUriDeleter>;

struct GMainContextDeleter {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextDeleter>;

// Frees the list's links, not what they point to.
struct GListDeleter {
    void operator()(GList* list) const { g_list_free(list); }
};
using GListPtr = std::unique_ptr<GList, GListDeleter>;

struct GKeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};
using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileDeleter>;

struct GVariantDeleter {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
// Owns one reference; adopt floating references with `adoptVariant(g_variant_ref_sink(...))`.
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
// Sinking turns a floating reference into the one owned here. On a variant that is not floating it
// adds a reference, so one the caller already owned stays the caller's to drop. Null gives an
// empty pointer.
inline GVariantPtr adoptVariant(GVariant* variant)
{
    return GVariantPtr(variant ? g_variant_ref_sink(variant) : nullptr);
}

// TRUE frees the character data along with the GString itself.
struct GStringDeleter {
    void operator()(GString* string) const { g_string_free(string, TRUE); }
};
using GStringPtr = std::unique_ptr<GString, GStringDeleter>;

struct GVariantIterDeleter {
    void operator()(GVariantIter* iterator) const { g_variant_iter_free(iterator); }
};
using GVariantIterPtr = std::unique_ptr<GVariantIter, GVariantIterDeleter>;

struct GChecksumDeleter {
    void operator()(GChecksum* checksum) const { g_checksum_free(checksum); }
};
using GChecksumPtr = std::unique_ptr<GChecksum, GChecksumDeleter>;

// A source attached to a context: it stops firing when its owner goes, not only when it ends.
struct GSourceDeleter {
    void operator()(GSource* source) const
    {
        // Destroying detaches the source from its context; the unref then drops the owner's
        // reference, so it must come last.
        g_source_destroy(source);
        g_source_unref(source);
    }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceDeleter>;
}
