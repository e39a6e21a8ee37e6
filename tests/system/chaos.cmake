# The seeded chaos drive (short form): a recording board through a random sequence of faults drawn
# from a fixed seed, with every recording decoded and every frame that reached the card found after
# each repair. The long form with a new seed each run and every kind of step is `make soak`.
roadlens_register_test(chaos_drive env CHAOS_SEED=2701 "CHAOS_KINDS=record cut cut_close cut_boot impact impact_cut gps press"
  bash ${CMAKE_CURRENT_LIST_DIR}/chaos_drive.sh 4 IPC TIMEOUT 900 LABELS no-sanitize)
