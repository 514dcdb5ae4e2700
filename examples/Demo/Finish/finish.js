// The summary, read back from what the installation left, and the one way out.

"use strict";

{
  const target = () => installer.getenv("DEMO_INSTALL_DIR") || "";

  document.addEventListener("pluginShow", () => {
    Demo.element("target").textContent = target() || "–";
    // The set-up command wrote this file; its keys are the installed application's own.
    const info = installer.plistContents(target() + "/Info.plist");
    const version = info ? info.objectForKey("CFBundleShortVersionString") : null;
    Demo.element("version").textContent = typeof version === "string" ? version : "unknown";
    const setupStatus = installer.getenv("DEMO_SETUP_STATUS");
    Demo.element("setup").textContent = setupStatus === "0" ? "done" : "not run";
    Demo.element("menu-entry").textContent = installer.getenv("DEMO_MENU_ENTRY") || "none";
    Demo.button("show").disabled = !installer.itemExists(target());
  });

  Demo.button("show").addEventListener("click", () => {
    if (!installer.showItem(target())) Demo.log("cannot show " + target());
  });
  // Installing is over: quitting needs no confirmation.
  Demo.button("quit").addEventListener("click", () => installer.quit());
}
