# The Debian package, made by `cpack` in a build folder configured for it:
#   cmake -B build/deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
#         -DVELORIN_PACKAGE_KIND=deb -DBUILD_TESTING=OFF && cmake --build build/deb && (cd build/deb && cpack)
set(CPACK_PACKAGE_NAME velorin)
set(CPACK_PACKAGE_VENDOR "Marvessa")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tamponner les numéros de pièce sur des documents PDF")
set(CPACK_PACKAGE_CONTACT "Velorin <velorin@marvessa.invalid>" CACHE STRING "Debian package maintainer")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# The program finds its web-process extension under the prefix it was built for.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The libraries' packages come from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What no binary links: the fonts that draw the page's symbols (also in tools/dev.sh's
# run_packages; the page_text_fonts test checks that they cover the page's texts).
set(VELORIN_FONT_PACKAGES fonts-dejavu-core fonts-noto-color-emoji)
list(JOIN VELORIN_FONT_PACKAGES ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
include(CPack)
