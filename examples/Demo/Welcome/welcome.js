// The first page: a greeting and what the shell knows of the system.

"use strict";

document.addEventListener("pluginInit", () => {
  const version = installer.osVersion();
  Demo.element("system").textContent = installer.osName() + (version ? " " + version : "");
  Demo.element("processors").textContent = String(installer.osProcessors());
  Demo.element("memory").textContent = Demo.formatBytes(installer.osMemory());
  Demo.element("language").textContent = installer.osLanguage() || "not set";
});
