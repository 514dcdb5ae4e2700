#!/usr/bin/python3
"""The Debian packages a Foyer shell needs on a host's release, from the table make-bundle keeps
for the library check of its single-file installers: one list for both, so a library the shell
starts to need is named to users and installed by the role alike. Runs on the controller, where
make-bundle and the bundle are."""

import importlib.machinery
import importlib.util
import os
import shutil

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: foyer_runtime_packages
short_description: Names the Debian packages that hold the libraries a Foyer shell needs
options:
  make_bundle:
    description: Foyer's make-bundle; when it is not there, foyer-make-bundle or make-bundle on PATH.
    type: path
  shell:
    description: The bundle's Contents/Linux folder; when it holds no shell, every library make-bundle knows counts.
    type: path
  release:
    description: The host's Debian codename (bookworm).
    type: str
    required: true
  release_version:
    description: The host's Debian major version (12).
    type: str
    default: ""
"""


def load_make_bundle(path):
    candidates = [path] if path else []
    candidates += [shutil.which(name) for name in ("foyer-make-bundle", "make-bundle")]
    for candidate in candidates:
        if candidate and os.path.isfile(candidate):
            loader = importlib.machinery.SourceFileLoader("foyer_make_bundle", candidate)
            module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
            loader.exec_module(module)
            return candidate, module
    return None, None


def main():
    module = AnsibleModule(argument_spec={
        "make_bundle": {"type": "path", "default": None},
        "shell": {"type": "path", "default": None},
        "release": {"type": "str", "required": True},
        "release_version": {"type": "str", "default": ""},
    }, supports_check_mode=True)
    params = module.params
    path, make_bundle = load_make_bundle(params["make_bundle"])
    if not make_bundle:
        module.fail_json(msg="make-bundle was not found on the controller (foyer_install_make_bundle, or "
                         "foyer-make-bundle on PATH): it names the packages the shell needs")
    releases = [index for index, (codename, version) in enumerate(make_bundle.DEBIAN_RELEASES)
                if params["release"] == codename or (params["release_version"] and params["release_version"] == version)]
    if not releases:
        known = ", ".join(codename for codename, _ in make_bundle.DEBIAN_RELEASES)
        module.fail_json(msg=f"Foyer's packages are known for Debian {known}, not for {params['release']}: "
                         "install the shell's libraries yourself and set foyer_install_packages to false")
    column = releases[0]
    shell = params["shell"]
    if shell and os.path.isfile(os.path.join(shell, "foyer")):
        try:
            _, libraries = make_bundle.needed_libraries(shell)
        except (OSError, make_bundle.Failure) as error:
            module.fail_json(msg=f"The shell in {shell} cannot be read: {error}")
    else:
        libraries = list(make_bundle.LIBRARY_PACKAGES)
    packages, unknown = [], []
    for soname in libraries:
        package = make_bundle.LIBRARY_PACKAGES.get(soname, ("-",) * len(make_bundle.DEBIAN_RELEASES))[column]
        if package == "-":
            if soname not in make_bundle.LIBRARY_PACKAGES:
                unknown.append(soname)
        elif package not in packages:
            packages.append(package)
    module.exit_json(changed=False, packages=packages, unknown=unknown, make_bundle=path)


if __name__ == "__main__":
    main()
