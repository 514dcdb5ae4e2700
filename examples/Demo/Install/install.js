// The installation: make the folder, unpack the download there with an extraction job (which
// runs beside the page, so the page stays responsive), then run the payload's set-up command.

"use strict";

{
  const progress = /** @type {HTMLProgressElement} */ (Demo.element("progress"));
  const status = Demo.element("status");
  const tasks = {
    folder: Demo.element("task-folder"),
    unpack: Demo.element("task-unpack"),
    setup: Demo.element("task-setup"),
    menu: Demo.element("task-menu"),
  };
  const buttons = { retry: Demo.button("retry"), back: Demo.button("back"), next: Demo.button("next") };
  let isRunning = false;
  let isInstalled = false;

  /**
   * @param {HTMLElement} task
   * @param {string} message
   */
  const fail = (task, message) => {
    Demo.setTaskState(task, "failed");
    progress.value = 0;
    Demo.setStatus(status, message, "bad");
    Demo.log("installation failed: " + message);
    isRunning = false;
    buttons.retry.hidden = false;
    buttons.back.disabled = false;
    buttons.retry.focus();
  };

  /**
   * Foyer's own call: the demo's entry in the applications menu, with the bundle's icon copied
   * into the install folder first (the theme gets its own copy), then the entry that uninstalls
   * it. Both are named after the bundle's CFBundleIdentifier, org.foyer.Demo.
   * @param {string} target
   */
  const addMenuEntries = (target) => {
    Demo.setTaskState(tasks.menu, "running");
    const icon = target + "/share/foyer-demo.svg";
    if (!installer.copyItem(installer.bundlePath() + "/Contents/Resources/DemoIcon.svg", icon)) {
      fail(tasks.menu, "The icon cannot be copied into " + target + ".");
      return false;
    }
    const entry = installer.addDesktopEntry({
      Name: "Foyer Demo",
      Comment: "Says where the Foyer Demo is installed",
      Exec: [target + "/bin/foyer-demo"],
      Icon: icon,
      Categories: ["Utility"],
      Terminal: true,
    });
    const uninstall = entry && installer.addDesktopEntry({ Uninstall: true });
    if (!entry || !uninstall) {
      fail(tasks.menu, "The menu entries cannot be made.");
      return false;
    }
    installer.setenv("DEMO_MENU_ENTRY", entry);
    Demo.log("menu entries " + entry + " and " + uninstall);
    Demo.setTaskState(tasks.menu, "done");
    progress.value = 4;
    return true;
  };

  /**
   * The payload holds one top-level folder, foyer-demo, with its set-up script in it.
   * @param {string} target
   */
  const runSetup = (target) => {
    Demo.setTaskState(tasks.setup, "running");
    // A command object (Foyer's own): it runs beside the page, whose box shows its output as it
    // comes. It gets the environment dictionary as its whole environment, DEMO_INSTALL_DIR and the
    // rest that the pages set, and starts in the folder last unpacked into.
    const output = Demo.element("setup-output");
    output.textContent = "";
    output.hidden = false;
    const setup = installer.command("/bin/sh", [target + "/setup.sh", target]);
    if (!setup) {
      fail(tasks.setup, "The set-up command cannot be made.");
      return;
    }
    setup.onOutput = (_command, line, stream) => {
      output.textContent += (stream === "stderr" ? "! " : "") + line + "\n";
      output.scrollTop = output.scrollHeight;
    };
    setup.onComplete = (_command, exitStatus) => {
      if (exitStatus !== 0) {
        fail(tasks.setup, "The set-up command ended with status " + exitStatus + ".");
        return;
      }
      Demo.setTaskState(tasks.setup, "done");
      progress.value = 3;
      installer.setenv("DEMO_SETUP_STATUS", String(exitStatus));
      if (!addMenuEntries(target)) return;
      Demo.setStatus(status, "The Foyer Demo is installed.", "good");
      Demo.log("set-up command ended with status " + exitStatus);
      isRunning = false;
      isInstalled = true;
      buttons.back.disabled = true;
      buttons.next.disabled = false;
      buttons.next.focus();
    };
    setup.start();
  };

  const install = () => {
    const payload = installer.getenv("DEMO_PAYLOAD");
    const target = installer.getenv("DEMO_INSTALL_DIR");
    if (!payload || !target) {
      Demo.setStatus(status, "Go back and download the application first.", "bad");
      return;
    }
    isRunning = true;
    buttons.retry.hidden = true;
    buttons.back.disabled = true;
    Object.values(tasks).forEach((task) => Demo.setTaskState(task, ""));
    Demo.element("target").textContent = target;
    Demo.setStatus(status, "");
    progress.value = 0;

    Demo.setTaskState(tasks.folder, "running");
    const parent = target.replace(/\/[^/]+$/, "") || "/";
    if (!installer.createDirectory(parent)) {
      fail(tasks.folder, "The folder " + parent + " cannot be created.");
      return;
    }
    Demo.setTaskState(tasks.folder, "done");
    progress.value = 1;

    const files = installer.filesInArchive(payload);
    if (!files) {
      fail(tasks.unpack, "The download is not an archive that can be read.");
      return;
    }
    Demo.element("file-count").textContent = String(files.filter((name) => !name.endsWith("/")).length);
    // The archive's top-level folder is foyer-demo, so it unpacks into the parent folder.
    const job = installer.extract(payload, parent);
    if (!job) {
      fail(tasks.unpack, "The files cannot be unpacked.");
      return;
    }
    job.onStart = () => {
      Demo.setTaskState(tasks.unpack, "running");
      progress.removeAttribute("value"); // activity, until the first progress comes
    };
    // Foyer's own: the bar moves from 1 to 2 as the bytes are written.
    job.onProgress = (_job, _entries, _totalEntries, bytes, totalBytes) => {
      progress.value = 1 + (totalBytes > 0 ? bytes / totalBytes : 1);
    };
    job.onFailure = (failed) => fail(tasks.unpack, "Unpacking into " + failed.destination + " failed.");
    job.onSuccess = (succeeded) => {
      Demo.setTaskState(tasks.unpack, "done");
      progress.value = 2;
      Demo.log("unpacked " + succeeded.source + " into " + succeeded.destination);
    };
    // Comes after success or failure, so the command runs only once the files are all there.
    // It runs after the callback has returned, which lets the job's thread end first.
    job.onComplete = () => {
      if (tasks.unpack.classList.contains("done")) setTimeout(() => runSetup(target), 0);
    };
    job.start();
  };

  // Its access key presses it while hidden too, which must not start a second install.
  buttons.retry.addEventListener("click", () => {
    if (!buttons.retry.hidden) install();
  });
  document.addEventListener("pluginShow", () => {
    if (!isRunning && !isInstalled) install();
  });
}
