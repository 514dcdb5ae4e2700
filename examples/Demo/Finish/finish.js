// The summary, read back from what the installation left, and the one way out.

"use strict";

{
  const target = () => installer.getenv("DEMO_INSTALL_DIR") || "";
  // Foyer's own: the receipt of an earlier install, as this run found it.
  const installed = installer.installedVersion();
  const earlierVersion = installed ? installed.objectForKey("version") : null;

  document.addEventListener("pluginShow", () => {
    Demo.element("target").textContent = target() || "–";
    // The set-up command wrote this file; its keys are the installed application's own.
    const info = installer.plistContents(target() + "/Info.plist");
    const version = info ? info.objectForKey("CFBundleShortVersionString") : null;
    Demo.element("version").textContent = typeof version === "string" ? version : "unknown";
    const setupStatus = installer.getenv("DEMO_SETUP_STATUS");
    Demo.element("setup").textContent = setupStatus === "0" ? "done" : "not run";
    Demo.element("menu-entry").textContent = installer.getenv("DEMO_MENU_ENTRY") || "none";
    // The set-up command's file is one Foyer cannot see being made: an uninstall removes it too.
    if (setupStatus === "0") installer.recordInstalledItem(target() + "/install-receipt.txt");
    if (typeof earlierVersion === "string") {
      Demo.element("upgraded").textContent = "Upgraded from " + earlierVersion;
      Demo.element("upgraded").hidden = Demo.element("upgraded-label").hidden = false;
      Demo.log("summary: Upgraded from " + earlierVersion);
    }
    Demo.button("show").disabled = !installer.itemExists(target());
  });

  Demo.button("show").addEventListener("click", () => {
    if (!installer.showItem(target())) Demo.log("cannot show " + target());
  });
  // Installing is over: quitting needs no confirmation.
  Demo.button("quit").addEventListener("click", () => installer.quit());
}
