# drel_install_configured(TEMPLATE DESTINATION COMPONENT) installs the file
# that TEMPLATE (a name ending in .in) becomes, in DESTINATION (relative to
# the prefix). @PREFIX@ in the template is the prefix of the install itself
# (`cmake --install --prefix`, or /usr in the Debian package), not the one
# the tree was configured with; every other @VARIABLE@ is filled in at
# configure time. Each install fills in a copy of its own, so that installs
# to different prefixes may run at the same time.
function(drel_install_configured template destination component)
  get_filename_component(name ${template} NAME_WLE)
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/configured/${name}.in)
  set(PREFIX @PREFIX@)
  configure_file(${template} ${staged} @ONLY)
  install(CODE "
    string(RANDOM LENGTH 16 tag)
    set(dir \"${CMAKE_CURRENT_BINARY_DIR}/configured/install-\${tag}\")
    set(PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${staged}\" \"\${dir}/${name}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE
         FILES \"\${dir}/${name}\")
    file(REMOVE_RECURSE \"\${dir}\")"
    COMPONENT ${component})
endfunction()
