# Installs the configuration files where none are yet: an install over an
# earlier one keeps the operator's files, as dpkg keeps its conffiles. Run at
# install time with CONFIG_SOURCE_DIR and CONFIG_DESTINATION set.
foreach(file validator.yaml node_servers.yaml)
  set(installed "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${CONFIG_DESTINATION}/${file}")
  if(EXISTS "${installed}")
    message(STATUS "Kept: ${installed}")
    continue()
  endif()
  set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(file STREQUAL "node_servers.yaml")
    # It holds the servers' passwords.
    set(permissions OWNER_READ OWNER_WRITE)
  endif()
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${CONFIG_DESTINATION}" TYPE FILE
       PERMISSIONS ${permissions} FILES "${CONFIG_SOURCE_DIR}/${file}")
endforeach()
