// Unattended runs: each page's script clicks through it as a person would, after the page is
// shown. It runs in the page, with the page's own globals.
/** @type {HTMLButtonElement} */ (document.querySelector('button[data-action="next"]')).click();
