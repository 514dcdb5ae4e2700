// The download: a download object from installer.download, its callbacks, and pause, resume and
// cancel. The payload's URL comes from the preferences' Environment (DEMO_PAYLOAD_URL), which the
// demo's server writes when it starts.

"use strict";

{
  const progress = /** @type {HTMLProgressElement} */ (Demo.element("progress"));
  const status = Demo.element("status");
  const buttons = {
    start: Demo.button("start"),
    pause: Demo.button("pause"),
    resume: Demo.button("resume"),
    cancel: Demo.button("cancel"),
    next: Demo.button("next"),
  };

  /** @typedef {"idle" | "running" | "paused" | "done" | "failed" | "cancelled"} DownloadState */

  /** @type {InstallerDownload | null} */
  let download = null;
  /** @type {DownloadState} */
  let state = "idle";
  let startedAt = 0;
  let bytesAtStart = 0;

  /**
   * Which buttons the state offers; the first one offered takes the keyboard.
   * @param {DownloadState} newState
   */
  const setState = (newState) => {
    state = newState;
    buttons.start.hidden = !(state === "idle" || state === "failed" || state === "cancelled");
    buttons.start.innerHTML = state === "idle" ? '<span class="key">D</span>ownload' : '<span class="key">D</span>ownload again';
    buttons.pause.hidden = state !== "running";
    buttons.resume.hidden = state !== "paused";
    buttons.cancel.hidden = !(state === "running" || state === "paused");
    buttons.next.disabled = state !== "done";
    const focused = document.activeElement;
    if (!(focused instanceof HTMLButtonElement) || focused.hidden || focused.disabled) {
      const first = [buttons.next, buttons.pause, buttons.resume, buttons.start].find((button) => !button.hidden && !button.disabled);
      if (first) first.focus();
    }
  };

  /** @param {InstallerDownload} object */
  const showProgress = (object) => {
    const received = object.receivedLength;
    const total = object.length;
    if (total > 0) {
      progress.max = total;
      progress.value = Math.min(received, total);
    } else progress.removeAttribute("value"); // no stated size: a bar that only shows activity
    let text = Demo.formatBytes(received) + (total > 0 ? " of " + Demo.formatBytes(total) : "");
    const seconds = (Date.now() - startedAt) / 1000;
    if (state === "running" && seconds > 0.5) text += " (" + Demo.formatBytes((received - bytesAtStart) / seconds) + "/s)";
    else if (state === "paused") text += ", paused";
    Demo.setStatus(status, text);
  };

  /** @param {InstallerDownload} object */
  const watch = (object) => {
    object.onStart = (started) => {
      startedAt = Date.now();
      bytesAtStart = started.receivedLength;
      showProgress(started);
    };
    // One call per chunk the transfer reads; the page only redraws.
    object.onData = (receiving) => showProgress(receiving);
    object.onFailure = (failed, error) => {
      setState("failed");
      Demo.setStatus(status, "The download failed: " + error, "bad");
      Demo.log("download failed: " + error);
    };
    object.onSuccess = (finished) => {
      // The file really written, which may differ from the path asked for.
      installer.setenv("DEMO_PAYLOAD", finished.destination);
      setState("done");
      showProgress(finished);
      Demo.setStatus(status, "Downloaded " + Demo.formatBytes(finished.receivedLength) + ".", "good");
      Demo.log("downloaded " + finished.destination + " (" + finished.receivedLength + " bytes)");
    };
  };

  const begin = () => {
    const url = installer.getenv("DEMO_PAYLOAD_URL");
    const temporary = installer.getenv("TMPDIR");
    if (!url || !temporary) {
      Demo.setStatus(status, "There is no download server. Start the demo with scripts/run-demo, which runs one.", "bad");
      buttons.start.hidden = true;
      return;
    }
    Demo.element("source").textContent = url;
    // The temporary directory goes when the installer quits. Given a folder, the download is
    // written inside it under the URL's last component (Payload.zip).
    download = installer.download(url, temporary);
    if (!download) {
      setState("failed");
      Demo.setStatus(status, "The server at " + url + " cannot be reached.", "bad");
      return;
    }
    Demo.element("size").textContent = download.length >= 0 ? Demo.formatBytes(download.length) : "not stated";
    watch(download);
    setState("running");
    Demo.log("downloading " + url + " into " + download.destination);
    download.start();
  };

  // An access key presses its button even while the button is hidden, so each action checks
  // that the state offers it: a finished download ignores Alt+P.
  buttons.start.addEventListener("click", () => {
    if (!buttons.start.hidden) begin();
  });
  buttons.pause.addEventListener("click", () => {
    if (!download || state !== "running") return;
    download.pause();
    setState("paused");
    showProgress(download);
    Demo.log("download paused at " + download.receivedLength + " of " + download.length + " bytes");
  });
  buttons.resume.addEventListener("click", () => {
    if (!download || state !== "paused") return;
    setState("running");
    startedAt = Date.now();
    bytesAtStart = download.receivedLength;
    download.resume();
    Demo.log("download resumed at " + download.receivedLength + " bytes");
  });
  buttons.cancel.addEventListener("click", () => {
    if (!download || !(state === "running" || state === "paused")) return;
    // Cancelling removes what was written; there is nothing to resume afterwards.
    download.cancel();
    download = null;
    progress.value = 0;
    setState("cancelled");
    Demo.setStatus(status, "The download was cancelled.");
    Demo.log("download cancelled");
  });

  // The download starts the first time the page is shown, not while it loads hidden.
  document.addEventListener("pluginShow", () => {
    if (state === "idle" && !download) begin();
  });
  document.addEventListener("pluginUninit", () => {
    if (state === "running" || state === "paused") download?.cancel();
  });
  setState("idle");
}
