# Install-time part of vz_p11kit_registration (cmake/Vidozozir.cmake): writes
# the module file for the prefix being installed to and installs it.
# In: VZ_P11KIT_STAGE, VZ_P11KIT_MODULE_FILE, VZ_P11KIT_LIBDIR, VZ_P11KIT_DATADIR,
# and the install's own CMAKE_INSTALL_PREFIX (DESTDIR is added by file(INSTALL)).
set(libdir "${VZ_P11KIT_LIBDIR}")
if(NOT IS_ABSOLUTE "${libdir}")
  set(libdir "${CMAKE_INSTALL_PREFIX}/${libdir}")
endif()
set(datadir "${VZ_P11KIT_DATADIR}")
if(NOT IS_ABSOLUTE "${datadir}")
  set(datadir "${CMAKE_INSTALL_PREFIX}/${datadir}")
endif()
file(WRITE "${VZ_P11KIT_STAGE}"
     "# The software USB key of Vidozozir, for every program that uses p11-kit.\n"
     "module: ${libdir}/${VZ_P11KIT_MODULE_FILE}\n")
file(INSTALL DESTINATION "${datadir}/p11-kit/modules" TYPE FILE FILES "${VZ_P11KIT_STAGE}")
