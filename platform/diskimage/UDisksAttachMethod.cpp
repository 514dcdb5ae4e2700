// udisks2 over the system bus: loop set-up, then mount, with what polkit grants an ordinary
// desktop user. Never asks for a password: where that would be needed, the next means is tried.

#include "platform/diskimage/AttachMethod.h"
#include "platform/diskimage/MountTable.h"
#include "platform/foundation/GLibPointers.h"
#include <chrono>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace Foyer::DiskImage {

namespace {

    constexpr const char* service = "org.freedesktop.UDisks2";
    constexpr const char* managerPath = "/org/freedesktop/UDisks2/Manager";
    // In milliseconds, for each D-Bus call: a service that stays silent for 30 seconds counts as
    // failed.
    constexpr int callTimeout = 30000;
    // udev probes a new device before udisks shows its file system.
    constexpr std::chrono::seconds probeTimeLimit { 10 };

    using ConnectionPtr = GObjectPtr<GDBusConnection>;
    using FDListPtr = GObjectPtr<GUnixFDList>;

    // Options every call carries: no authentication dialog.
    GVariant* options(std::initializer_list<std::pair<const char*, GVariant*>> extra = {})
    {
        // The result is a floating reference, which the "@a{sv}" slot of the caller's
        // g_variant_new() takes over. Floating values passed in `extra` are taken over by the
        // builder in the same way, so neither side unrefs anything.
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&builder, "{sv}", "auth.no_user_interaction", g_variant_new_boolean(TRUE));
        for (auto& [key, value] : extra)
            g_variant_builder_add(&builder, "{sv}", key, value);
        return g_variant_builder_end(&builder);
    }

    std::string errorText(const GError* error)
    {
        if (!error)
            return "udisks2 failed";
        // The remote error name is noise for a reader.
        GErrorPtr copy(g_error_copy(error));
        // Stripping edits the message in place, hence the copy: "GDBus.Error:<name>: text" becomes
        // "text". The caller's error keeps its prefix, without which isRemoteError() could no
        // longer recognise it.
        g_dbus_error_strip_remote_error(copy.get());
        return copy->message;
    }

    bool isRemoteError(const GError* error, const char* name)
    {
        // Errors raised on this side of the bus, such as a timeout, carry no remote name and so
        // never match.
        if (!error || !g_dbus_error_is_remote_error(error))
            return false;
        GCharPtr remote(g_dbus_error_get_remote_error(error));
        return remote && std::string(remote.get()) == name;
    }

    // isAvailable() must have returned true on an object before attach() or detach() is called on
    // it, because it alone sets the connection that both of them use.
    class UDisksAttachMethod final : public AttachMethod {
    public:
        // Must stay equal to the name attachMethodNamed() compares with, since mountedAttachment()
        // records it as the attachment's means.
        const char* name() const override { return "udisks2"; }

        bool isAvailable(const ImageDescription&, std::string& reason) override
        {
            // Only success is remembered. After a failure the next call asks the bus again, so a
            // service that has appeared in the meantime is found.
            if (m_connection)
                return true;
            GError* error = nullptr;
            ConnectionPtr connection(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
            GErrorPtr ownedError(error);
            if (!connection) {
                reason = "no system bus";
                return false;
            }
            if (!hasService(connection.get())) {
                reason = "no udisks2 on the system bus";
                return false;
            }
            m_connection = std::move(connection);
            return true;
        }

        std::optional<Attachment> attach(const AttachRequest& request, std::string& error) override
        {
            FileDescriptor image(open(request.filePath.c_str(), (request.isReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
            if (!image.isValid()) {
                error = g_strerror(errno);
                return std::nullopt;
            }
            FDListPtr descriptors(g_unix_fd_list_new());
            GError* callError = nullptr;
            // The list keeps its own duplicate of the descriptor, so `image` still owns the one
            // opened above. The returned index, 0 for this first entry, is what the "h" argument
            // of LoopSetup carries; the descriptor itself travels in the list beside the message.
            int index = g_unix_fd_list_append(descriptors.get(), image.get(), &callError);
            GErrorPtr appendError(callError);
            if (index < 0) {
                error = errorText(appendError.get());
                return std::nullopt;
            }
            // The read-only option follows the same flag as the open mode above, so the loop
            // device never asks for more access than the descriptor has. Without a partition scan
            // the image is treated as one volume, which suits mount(), as it looks for a file
            // system on the block object itself.
            GVariant* arguments = g_variant_new("(h@a{sv})", index,
                options({ { "read-only", g_variant_new_boolean(request.isReadOnly) },
                    { "no-part-scan", g_variant_new_boolean(TRUE) } }));
            callError = nullptr;
            GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(m_connection.get(), service, managerPath,
                "org.freedesktop.UDisks2.Manager", "LoopSetup", arguments, G_VARIANT_TYPE("(o)"),
                G_DBUS_CALL_FLAGS_NONE, callTimeout, descriptors.get(), nullptr, nullptr, &callError));
            GErrorPtr setupError(callError);
            if (!reply) {
                error = errorText(setupError.get());
                return std::nullopt;
            }
            const char* objectPath = nullptr;
            g_variant_get(reply.get(), "(&o)", &objectPath);
            std::string block = objectPath;

            // Autoclear is switched on further down only after this succeeds. The kernel releases
            // an autoclear loop device at its last close, so setting it before a mount holds the
            // device could make the device vanish while it is still being probed. Until then a
            // failure has to delete the loop device explicitly.
            auto mountPoint = mount(block, error);
            if (!mountPoint) {
                deleteLoop(block);
                return std::nullopt;
            }
            // The loop device goes with the unmount, whoever unmounts.
            call(block, "org.freedesktop.UDisks2.Loop", "SetAutoclear", g_variant_new("(b@a{sv})", TRUE, options()),
                nullptr);

            auto* mounted = MountTable::current().find(*mountPoint);
            if (!mounted) {
                // The mount call has succeeded by this point, so undoing it takes an unmount first
                // and then the removal of the loop device. Errors from both are ignored, which
                // leaves this message as the reason reported.
                error = "the image was not mounted";
                call(block, "org.freedesktop.UDisks2.Filesystem", "Unmount", g_variant_new("(@a{sv})", options()),
                    nullptr);
                deleteLoop(block);
                return std::nullopt;
            }

            auto attachment = mountedAttachment(*this, request, blockDevice(block), *mountPoint, *mounted, false);
            // detach() addresses its Unmount and Delete calls to this object path; the device
            // entry would not do, as it is not a D-Bus object.
            attachment.udisksObject = block;
            return attachment;
        }

        bool detach(const Attachment& attachment, bool force, std::string& error) override
        {
            // An image that somebody has already unmounted counts as detached, so NotMounted is
            // let through and the loop device is still deleted. Other unmount errors, such as a
            // busy volume without `force`, stop here and leave the loop device in place.
            GError* callError = nullptr;
            bool isUnmounted = call(attachment.udisksObject, "org.freedesktop.UDisks2.Filesystem", "Unmount",
                g_variant_new("(@a{sv})", options({ { "force", g_variant_new_boolean(force) } })), &callError);
            GErrorPtr unmountError(callError);
            if (!isUnmounted && !isRemoteError(unmountError.get(), "org.freedesktop.UDisks2.Error.NotMounted")) {
                error = errorText(unmountError.get());
                return false;
            }
            // Already gone when autoclear did its work.
            deleteLoop(attachment.udisksObject);
            return true;
        }

    private:
        // A name without an owner is not yet a no: the bus can start udisks2 on the first call to
        // it, so the names it can activate are searched as well. A failed query counts as a
        // negative answer rather than as an error.
        static bool hasService(GDBusConnection* connection)
        {
            GVariantPtr owned(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", service), G_VARIANT_TYPE("(b)"),
                G_DBUS_CALL_FLAGS_NONE, callTimeout, nullptr, nullptr));
            gboolean hasOwner = FALSE;
            if (owned)
                g_variant_get(owned.get(), "(b)", &hasOwner);
            if (hasOwner)
                return true;
            GVariantPtr activatable(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, callTimeout, nullptr, nullptr));
            if (!activatable)
                return false;
            // "as" allocates an iterator that has to be freed, which `names` does. The "&s"
            // strings are borrowed from the reply, so they are compared within the loop and not
            // kept.
            GVariantIter* iterator = nullptr;
            g_variant_get(activatable.get(), "(as)", &iterator);
            GVariantIterPtr names(iterator);
            bool found = false;
            const char* name = nullptr;
            while (g_variant_iter_next(names.get(), "&s", &name)) {
                if (std::string(name) == service)
                    found = true;
            }
            return found;
        }

        // Takes over floating `arguments`, even when the call fails. `error` may be null where
        // failure does not matter. On success `*result`, if asked for, is a reference the caller
        // must release; on failure it is left untouched, so callers start it at null.
        bool call(const std::string& object, const char* interface, const char* method, GVariant* arguments,
            GError** error, GVariant** result = nullptr)
        {
            GVariantPtr reply(g_dbus_connection_call_sync(m_connection.get(), service, object.c_str(), interface,
                method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, callTimeout, nullptr, error));
            if (reply && result)
                *result = g_variant_ref(reply.get());
            return !!reply;
        }

        // Get answers with the value wrapped in a variant, "(v)", which is unwrapped here. Null
        // means that the call failed, for instance because the object lacks that interface;
        // mount() relies on this to see whether the file system has appeared.
        GVariantPtr property(
            const std::string& object, const char* interface, const char* name, GError** error = nullptr)
        {
            GVariant* reply = nullptr;
            if (!call(object, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), error,
                    &reply))
                return nullptr;
            GVariantPtr owned(reply);
            GVariant* value = nullptr;
            g_variant_get(owned.get(), "(v)", &value);
            return GVariantPtr(value);
        }

        std::optional<std::string> firstMountPoint(const std::string& block)
        {
            auto points = property(block, "org.freedesktop.UDisks2.Filesystem", "MountPoints");
            // The property is an array of byte strings, since paths need not be UTF-8. It is empty
            // while the volume is not mounted, and the first child may only be read once that is
            // ruled out.
            if (!points || !g_variant_is_of_type(points.get(), G_VARIANT_TYPE("aay"))
                || !g_variant_n_children(points.get()))
                return std::nullopt;
            GVariantPtr first(g_variant_get_child_value(points.get(), 0));
            return std::string(g_variant_get_bytestring(first.get()));
        }

        std::optional<std::string> mount(const std::string& block, std::string& error)
        {
            // The file system interface appears once udev has probed the new device.
            auto deadline = std::chrono::steady_clock::now() + probeTimeLimit;
            // Only the presence of the property counts here; an empty list of mount points already
            // ends the wait. With a pause of 100 ms there are at most about a hundred tries in the
            // 10 seconds. The limit is checked between tries, so a slow call can overrun it.
            while (!property(block, "org.freedesktop.UDisks2.Filesystem", "MountPoints")) {
                if (std::chrono::steady_clock::now() > deadline) {
                    error = "udisks2 found no file system on the image";
                    return std::nullopt;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            GError* callError = nullptr;
            GVariant* reply = nullptr;
            // No mount point is passed: udisks2 picks the directory and returns its path. This is
            // why attach() records the mount point as not owned by this tool.
            bool isMounted = call(block, "org.freedesktop.UDisks2.Filesystem", "Mount",
                g_variant_new("(@a{sv})", options()), &callError, &reply);
            GErrorPtr mountError(callError);
            GVariantPtr ownedReply(reply);
            if (isMounted) {
                const char* path = nullptr;
                g_variant_get(ownedReply.get(), "(&s)", &path);
                return std::string(path);
            }
            // A desktop's volume monitor may have mounted it first.
            if (isRemoteError(mountError.get(), "org.freedesktop.UDisks2.Error.AlreadyMounted")) {
                // Somebody else's mount serves just as well, so its path is returned as if this
                // call had made it. If it has gone again by now, the AlreadyMounted error is
                // reported below.
                if (auto point = firstMountPoint(block))
                    return point;
            }
            error = errorText(mountError.get());
            return std::nullopt;
        }

        std::string blockDevice(const std::string& block)
        {
            auto device = property(block, "org.freedesktop.UDisks2.Block", "Device");
            // Falls back to the object path, so the device entry is never left empty merely
            // because the property could not be read. Losing the device name is no reason to fail
            // an attach that has already mounted.
            if (!device || !g_variant_is_of_type(device.get(), G_VARIANT_TYPE_BYTESTRING))
                return block;
            return g_variant_get_bytestring(device.get());
        }

        void deleteLoop(const std::string& block)
        {
            // Best effort: with autoclear the device may be gone already, and callers on a failure
            // path have their own error to report.
            call(block, "org.freedesktop.UDisks2.Loop", "Delete", g_variant_new("(@a{sv})", options()), nullptr);
        }

        ConnectionPtr m_connection;
    };

}

std::unique_ptr<AttachMethod> makeUDisksAttachMethod() { return std::make_unique<UDisksAttachMethod>(); }

}
