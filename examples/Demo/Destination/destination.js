// The install folder: checked as the user types, handed on through the environment dictionary,
// which every later page and every command reads.

"use strict";

{
  const folder = /** @type {HTMLInputElement} */ (Demo.element("folder"));
  const status = Demo.element("folder-status");
  const next = Demo.button("next");

  /**
   * The nearest folder on the path that exists: the one whose file system holds the install.
   * @param {string} path
   */
  const nearestExistingFolder = (path) => {
    let current = path;
    while (current.length > 1 && !installer.isDirectory(current)) current = current.replace(/\/+[^/]*\/*$/, "") || "/";
    return current;
  };

  // The unpacked demo with some to spare; the download itself goes to the temporary directory.
  const neededBytes = 20e6;

  /** @type {Map<string, boolean>} test -w's answer per folder, asked once: it runs a program */
  const writable = new Map();
  /** @param {string} path */
  const isWritable = (path) => {
    if (!writable.has(path)) writable.set(path, installer.runCommand("/usr/bin/test", ["-w", path], false) === 0);
    return /** @type {boolean} */ (writable.get(path));
  };

  /** @returns {string | null} the folder the demo installs into, or null when the path cannot hold it */
  const check = () => {
    const path = folder.value.trim().replace(/\/+$/, "");
    Demo.element("target").textContent = path ? path + "/foyer-demo" : "–";
    Demo.element("free").textContent = "–";
    if (!path.startsWith("/")) {
      Demo.setStatus(status, "Type a full path, starting with /.", "bad");
      return null;
    }
    // "isFile" is also true of folders: a plain file is what exists and is not a folder.
    if (installer.isFile(path) && !installer.isDirectory(path)) {
      Demo.setStatus(status, "That is a file, not a folder.", "bad");
      return null;
    }
    // What will hold the install is the nearest folder that exists: it must take new files and
    // have room for them, or the install fails after the download.
    const existing = nearestExistingFolder(path);
    const attributes = installer.fileAttributes(existing);
    const free = attributes ? attributes.objectForKey("NSFileSystemFreeSize") : null;
    if (typeof free === "number") Demo.element("free").textContent = Demo.formatBytes(free);
    if (!isWritable(existing)) {
      Demo.setStatus(status, "Files cannot be written in " + existing + ".", "bad");
      return null;
    }
    if (typeof free !== "number" || free < neededBytes) {
      Demo.setStatus(status, "There is not enough room in " + existing + ": the demo needs " +
        Demo.formatBytes(neededBytes) + ".", "bad");
      return null;
    }
    const target = path + "/foyer-demo";
    if (installer.itemExists(target)) Demo.setStatus(status, "The demo is already there; installing replaces its files.");
    else if (installer.isDirectory(path)) Demo.setStatus(status, "The folder exists.", "good");
    else Demo.setStatus(status, "The folder will be created.", "good");
    return target;
  };

  const update = () => {
    next.disabled = check() === null;
  };

  folder.addEventListener("input", update);
  // Foyer's own chooser: it opens where the typed path (or its nearest existing parent) is.
  Demo.button("browse").addEventListener("click", () => {
    const chosen = installer.chooseFolder(Demo.text("Destination.chooserTitle", "Choose the install folder"), folder.value.trim());
    if (chosen === null) return;
    folder.value = chosen;
    update();
    folder.focus();
  });
  Demo.element("form").addEventListener("submit", (event) => {
    event.preventDefault();
    next.click();
  });
  Demo.beforeForward = () => {
    const target = check();
    if (target === null) return false;
    installer.setenv("DEMO_INSTALL_DIR", target);
    Demo.log("installing into " + target);
    return true;
  };

  document.addEventListener("pluginInit", () => {
    folder.value = (installer.getenv("HOME") || "/tmp").replace(/\/+$/, "");
    update();
  });
}
