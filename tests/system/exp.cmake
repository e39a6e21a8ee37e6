# Exports of a recorded drive: a board whose recorder writes position files records a route and an
# impact; cardexport's GPX, GeoJSON and CSV are read back by GPSBabel.
roadlens_register_test(exp_cardexport bash ${CMAKE_CURRENT_LIST_DIR}/exp_cardexport.sh IPC TIMEOUT 900)
# The recordings page in headless Chromium on the board's web server (slow under the sanitizers).
roadlens_register_test(page_browser bash ${CMAKE_CURRENT_LIST_DIR}/page_browser.sh IPC TIMEOUT 900 LABELS no-sanitize)
