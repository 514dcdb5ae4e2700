#!/usr/bin/python3
"""Who a Foyer installer is: its Info.plist's identifier, version and name, from a bundle folder
or from inside a single-file installer (.run), without running it."""

import os
import plistlib
import re
import tarfile

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: foyer_bundle_identity
short_description: Reads a Foyer installer's CFBundleIdentifier and CFBundleShortVersionString
options:
  path:
    description: A bundle folder (X.app) or a single-file installer made by make-bundle --single-file (X.run).
    type: path
    required: true
"""

# The bundle's Info.plist inside a .run's payload: ./X.app/Contents/Info.plist.
INFO_IN_PAYLOAD = re.compile(r"^(\./)?[^/]+/Contents/Info\.plist$")
# makeself's header names the payload's size; the payload is the file's last bytes.
PAYLOAD_SIZE = re.compile(rb'\ntotalsize="(\d+)"\n')
HEADER_LIMIT = 1 << 20


def info_of_bundle(path):
    with open(os.path.join(path, "Contents", "Info.plist"), "rb") as file:
        return file.read()


def info_of_single_file(path):
    with open(path, "rb") as file:
        found = PAYLOAD_SIZE.search(file.read(HEADER_LIMIT))
        if not found:
            raise ValueError("it is no single-file installer (no makeself header)")
        file.seek(-int(found.group(1)), os.SEEK_END)
        with tarfile.open(fileobj=file, mode="r|*") as payload:
            for member in payload:
                if member.isfile() and INFO_IN_PAYLOAD.match(member.name):
                    return payload.extractfile(member).read()
    raise ValueError("its payload holds no bundle's Contents/Info.plist")


def main():
    module = AnsibleModule(argument_spec={"path": {"type": "path", "required": True}}, supports_check_mode=True)
    path = module.params["path"]
    try:
        data = info_of_bundle(path) if os.path.isdir(path) else info_of_single_file(path)
        info = plistlib.loads(data)
    except (OSError, ValueError, tarfile.TarError, plistlib.InvalidFileException) as error:
        module.fail_json(msg=f"The installer {path} cannot be read: {error}")
    if not isinstance(info, dict):
        module.fail_json(msg=f"The installer {path} has an Info.plist that is no dictionary")

    def text(key):
        value = info.get(key, "")
        return value if isinstance(value, str) else ""

    module.exit_json(changed=False, identifier=text("CFBundleIdentifier"),
                     version=text("CFBundleShortVersionString"), name=text("CFBundleName"))


if __name__ == "__main__":
    main()
