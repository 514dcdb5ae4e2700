// The folder comes from the answers file's Environment (DEMO_INSTALL_FOLDER); without one the
// page's own choice, the home folder, stays.
const folder = /** @type {HTMLInputElement} */ (document.getElementById("folder"));
const wanted = installer.getenv("DEMO_INSTALL_FOLDER");
if (wanted) {
    folder.value = wanted;
    folder.dispatchEvent(new Event("input"));
}
const next = /** @type {HTMLButtonElement} */ (document.getElementById("next"));
if (next.disabled) {
    installer.setExitStatus(
        10, "Install folder " + folder.value + ": " + document.getElementById("folder-status")?.textContent);
    installer.quit();
} else
    next.click();
