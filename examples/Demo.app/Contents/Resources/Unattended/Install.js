// The installation starts as the page is shown: go on once it is done, give up when it fails.
const next = /** @type {HTMLButtonElement} */ (document.getElementById("next"));
const status = /** @type {HTMLElement} */ (document.getElementById("status"));
const watch = setInterval(() => {
    if (!next.disabled) {
        clearInterval(watch);
        next.click();
    } else if (status.classList.contains("bad")) {
        clearInterval(watch);
        installer.setExitStatus(12, "Install: " + status.textContent);
        installer.quit();
    }
}, 100);
